#pragma once
// Command bodies of backend access.

#include "ipc/command.h"

namespace velmo::backend {

ipc::Outcome configure_client_context(ipc::Call& call);
ipc::Outcome configure_api_origins(ipc::Call& call);
ipc::Outcome api_request(ipc::Call& call);
ipc::Outcome api_stream(ipc::Call& call);
ipc::Outcome api_event_stream(ipc::Call& call);
ipc::Outcome fetch_bytes(ipc::Call& call);
ipc::Outcome fetch_skill_source(ipc::Call& call);
ipc::Outcome session_refresh_clear(ipc::Call& call);
ipc::Outcome session_refresh_read(ipc::Call& call);
ipc::Outcome session_refresh_write(ipc::Call& call);
ipc::Outcome store_api_key(ipc::Call& call);
ipc::Outcome read_api_key(ipc::Call& call);
ipc::Outcome device_label(ipc::Call& call);

}  // namespace velmo::backend

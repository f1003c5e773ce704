#pragma once
// A render plan as the service answers it, in its object form: the program only reads plans.

#include <utility>

#include "core/json.h"
#include "render/render_assets.h"

namespace velmo::testing {

// The object form, which render::read_plan reads back equal.
inline core::Json plan_to_json(const render::Plan& plan) {
  core::Json assets = core::Json::array();
  for (const auto& a : plan.assets) {
    assets.push_back(
        {{"id", a.id}, {"source", a.source}, {"url", a.url}, {"extension", a.extension}});
  }
  return core::Json{{"assets", std::move(assets)}};
}

}  // namespace velmo::testing

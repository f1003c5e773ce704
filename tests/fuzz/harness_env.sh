# Sourced by the scripts that run a harness: sanitizer settings, each overridable from outside.

# A small quarantine keeps freed memory warm: the default one makes allocation-heavy harnesses
# spend most of their time in page faults.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=16:max_malloc_fill_size=0}"

# The runtime refuses the unversioned llvm-symbolizer link, so reports would carry bare addresses.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for symbolizer in llvm-symbolizer-16 llvm-symbolizer-14; do
    if command -v "$symbolizer" >/dev/null; then
      ASAN_SYMBOLIZER_PATH="$(command -v "$symbolizer")"
      export ASAN_SYMBOLIZER_PATH
      break
    fi
  done
fi

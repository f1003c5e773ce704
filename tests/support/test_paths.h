#pragma once
// Where the tests find the checkout and the build. Only test_paths.cpp sees the absolute paths,
// so every other test source compiles to the same object in any clone (and a compiler cache hits).
// Included into every test source; global names, so that no namespace of the tests is shadowed.

const char* velmo_test_source_dir();
const char* velmo_test_binary_dir();

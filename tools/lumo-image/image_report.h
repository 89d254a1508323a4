#pragma once
// The `info` report: the container's entries, each BIN file's header and
// sections, and which checks pass.
#include <cstddef>
#include <cstdint>
#include <cstdio>

/// Writes the report for `length` bytes at `bytes` to `out`. Returns true
/// when the image passes the start-up check.
bool WriteImageReport(FILE* out, const uint8_t* bytes, size_t length);

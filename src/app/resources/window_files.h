#pragma once
// The window's files compiled into the program: the layout (XRC text), the
// logo (PNG, 340 x 62 with alpha) and the icon (PNG, 48, 32 and 16 pixels).
// The bytes live in read-only data for the program's whole run. Any thread.
#include <cstdint>
#include <span>

std::span<const uint8_t> EmbeddedLayoutXrc();
std::span<const uint8_t> EmbeddedLogoPng();
std::span<const uint8_t> EmbeddedIconPng48();
std::span<const uint8_t> EmbeddedIconPng32();
std::span<const uint8_t> EmbeddedIconPng16();

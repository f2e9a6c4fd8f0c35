// Marks a function of the shared library's public surface. exports.map
// decides what is finally exported; everything else is hidden.
#pragma once

#define VORN_EXPORT extern "C" __attribute__((visibility("default")))

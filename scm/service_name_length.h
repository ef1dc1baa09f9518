#pragma once
// How long a service name may be.
#include <stddef.h>

// The service object holds a name of at most this many characters and its NUL.
constexpr size_t kServiceNameChars = 64;
// The SCM's own limit: a service name of up to 256 characters and the NUL.
constexpr size_t kScmServiceNameBytes = 257;

// The precompiled header of the HTTP server's library: the shared one plus the parts of
// Boost.Beast and Boost.Asio that its files use. They stay out of the shared header
// because loading a larger precompiled header costs every other file of the program
// more than parsing Beast costs the few that use it.
#pragma once

#include "../pch.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

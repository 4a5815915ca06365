// The precompiled header of the test programs: the program's own (src/pch.h) plus
// GoogleTest and GoogleMock, which every test file includes.
#pragma once

#include "pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

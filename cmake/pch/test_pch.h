// The test programs' common headers (see std_pch.h): GoogleTest and
// GoogleMock on top of the standard ones.
#pragma once

#include "std_pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

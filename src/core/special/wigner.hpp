// Wigner functions: 3j symbols and rows of them, the rotation functions d and
// D of complex angles, and D over broadcast arrays with its derivatives.
#pragma once

#include "core/special/wigner/array.hpp"
#include "core/special/wigner/rotation.hpp"
#include "core/special/wigner/three_j.hpp"

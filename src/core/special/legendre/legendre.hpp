// The Legendre family: associated Legendre functions of integer degree and
// complex argument with pi and tau (factor_pair.hpp, angular.hpp), Ferrers
// functions of non-integer degree for real arguments (../ferrers), and their
// broadcast arrays with derivatives (array.hpp).
#pragma once

#include "core/special/legendre/angular.hpp"
#include "core/special/legendre/array.hpp"
#include "core/special/legendre/factor_pair.hpp"

// Everything the support library offers, in one include.
#pragma once

#include "qvx/arguments.hpp"
#include "qvx/classes.hpp"
#include "qvx/core.hpp"
#include "qvx/enums.hpp"
#include "qvx/function.hpp"
#include "qvx/models.hpp"
#include "qvx/threads.hpp"

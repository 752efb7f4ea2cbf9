#pragma once
// Symbols that a shared library of the system makes visible; everything else
// is built with hidden visibility so each library keeps its own copy.
#include "ryl/ryl_export.h"

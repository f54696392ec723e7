#pragma once

// Start-up and shutdown entries of the resource store.

#include "installation/resource_store/store.hpp"
#include "installation/resource_store/sweep.hpp"

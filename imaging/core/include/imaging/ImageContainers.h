// The result record and image payload that decoded images travel in.
#pragma once

#include "modularity/ResultContainer.h"

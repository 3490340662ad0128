// Everything the driver sees of the kernel, in one include.
#pragma once

#include "kernel/Clock.h"
#include "kernel/Dispatcher.h"
#include "kernel/Io.h"
#include "kernel/Objects.h"
#include "kernel/Pool.h"
#include "kernel/Rtl.h"
#include "kernel/Types.h"
#include "kernel/Wdf.h"

// Everything the driver sees of the kernel, in one include.
#pragma once

#include "kernel/Clock.h"
#include "kernel/Dispatcher.h"
#include "kernel/Io.h"
#include "kernel/Objects.h"
#include "kernel/Pool.h"
#include "kernel/Rtl.h"
#include "kernel/Smclib.h"
#include "kernel/Types.h"
#include "kernel/Usb.h"
#include "kernel/Wdf.h"
#include "kernel/WdfDevice.h"

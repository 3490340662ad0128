// Every codec class of the image library.
#pragma once

#include "imaging/CBmpImageCodec.h"
#include "imaging/CGifImageCodec.h"
#include "imaging/CImageCodec.h"
#include "imaging/CJpegImageCodec.h"
#include "imaging/CJpg2KImageCodec.h"
#include "imaging/CPngImageCodec.h"
#include "imaging/CTiffImageCodec.h"
#include "imaging/CWebPImageCodec.h"
#include "imaging/CWsqImageCodec.h"

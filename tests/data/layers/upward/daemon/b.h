#include "kit/a.h"
#include "wire/frame.h"

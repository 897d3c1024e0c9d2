#pragma once
#include "daemon/b.h"
#include "kit/c.h"

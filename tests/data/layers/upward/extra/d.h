#pragma once
#include "daemon/b.h"

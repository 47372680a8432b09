#pragma once
#include "bridge/base/log.h"

#pragma once
#include "bridge/session/reader.h"

// Moved; kept until its last includer follows.
#pragma once
#include "platform/os/log.h"

// Moved; kept until its last includer follows.
#pragma once
#include "platform/os/child_process.h"

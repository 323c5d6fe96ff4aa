// Moved; kept until its last includer follows.
#pragma once
#include "platform/dispatch/thread_annotations.h"

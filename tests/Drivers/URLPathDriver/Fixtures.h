#pragma once
// Moved to Support/; kept until the last includers follow.
#include "Support/CaptureStderr.h"
#include "Support/TempTree.h"
#include "Support/WorkingDirectory.h"

#pragma once
// Moved to Support/HTTPClient.h; kept until the last includers follow.
#include "Support/HTTPClient.h"

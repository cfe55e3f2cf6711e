#pragma once
// Tables: rows between a "[|" line and a "|]" line, cells separated by bars. A mark after a
// row's first bar sends it to the head ("^"), the foot ("_") or both ("="); a run of bars
// before a cell makes it span as many columns; a quoted cell may hold bars, quotes and line
// breaks. The module method itself is `Quirlo::ModuleTable`.

#include "Reference/Quirlo.h"

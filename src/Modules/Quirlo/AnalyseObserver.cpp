/*
 * Gives each thread its own observer pointer, null at first.
 */
#include "Modules/Quirlo/AnalyseObserver.h"

namespace Modules::Quirlo {

constinit thread_local AnalyseObserver* AnalyseObserver::current = nullptr;

}  // namespace Modules::Quirlo

// The server: no arguments. Start-up builds everything and starts the servers; the process
// lives as long as one of them serves, and exits 0 when the last has ended (at once when
// none started).

#include "Application/Kovra.h"
#include "Utils/WaitGroup.h"

int main() {
    Utils::WaitGroup wait_group;
    Application::NewKovra(Utils::Value(), &wait_group);
    wait_group.Wait();
    return 0;
}

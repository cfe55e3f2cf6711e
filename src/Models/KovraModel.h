#pragma once
// The framework record: nine slots, copied by value. Every copy shares the objects behind
// its slots, which live until the process ends; an empty slot is a null pointer.

#include "Interfaces/Interfaces.h"
#include "Utils/WaitGroup.h"

namespace Modules::Quirlo {
class Quirlo;
}

namespace Models {

struct KovraModel {
    Utils::WaitGroup* WaitGroup = nullptr;
    Interfaces::URLPathInterface* Request = nullptr;
    Interfaces::SettingsInterface* Settings = nullptr;
    Interfaces::I18NInterface* I18N = nullptr;
    Interfaces::AttributesInterface* Attributes = nullptr;
    Interfaces::ComponentsInterface* Components = nullptr;
    Interfaces::ApplicationsInterface* Applications = nullptr;
    Modules::Quirlo::Quirlo* Quirlo = nullptr;
    Interfaces::HTTPServersInterfaces* HTTPServers = nullptr;
};

}  // namespace Models

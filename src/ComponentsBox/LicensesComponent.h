#pragma once
// Licence badges: turns an application's licence list into an element tree of link badges
// and a copyright line. The badges only tell visitors under which licence a site stands.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Models/KovraModel.h"
#include "Utils/Value.h"

namespace ComponentsBox {

// Fixed addresses of the badges: the licence texts and their official badge images.
inline constexpr const char* kGPLv3Address = "https://www.gnu.org/licenses/gpl-3.0.txt";
inline constexpr const char* kGPLv3Badge = "https://www.gnu.org/graphics/gplv3-88x31.png";
inline constexpr const char* kCCBYNCSA4Address =
    "https://creativecommons.org/licenses/by-nc-sa/4.0/";
inline constexpr const char* kCCBYNCSA4Badge =
    "https://licensebuttons.net/l/by-nc-sa/4.0/88x31.png";

class LicensesComponent {
  public:
    explicit LicensesComponent(Models::KovraModel kovra);
    // The badge functions capture this object.
    LicensesComponent(const LicensesComponent&) = delete;
    LicensesComponent& operator=(const LicensesComponent&) = delete;

    // The "span.licenses" item whose children are the badges of the known entries, in entry
    // order. An entry is a list: a badge name, then that badge's arguments; entries with an
    // unknown name (or no list at all) are skipped. Thread-safe.
    Utils::ListPtr Build(const Utils::List& licenses) const;

    Utils::ListPtr GPLv3() const;
    Utils::ListPtr CC_BY_NC_SA_4() const;
    // year: null, one year, or a list of years; authors: a text or a list of names;
    // all_rights_reserved: a flag (anything else is false).
    Utils::ListPtr Copyright(const Utils::Value& year, const Utils::Value& authors,
                             const Utils::Value& all_rights_reserved) const;

    // The year a value stands for: the integer part of a floating number, 0 for anything
    // else (a number that is not finite or lies outside the 64-bit range included).
    static std::int64_t get_year(const Utils::Value& value);

    Models::KovraModel kovra;
    // Badge name -> badge function (arguments of the licence entry -> one item).
    std::map<std::string, Utils::Function, std::less<>> items;

  private:
    std::string translate(const Utils::List& texts, const Utils::Value& variables) const;
};

std::unique_ptr<LicensesComponent> NewLicensesComponent(Models::KovraModel kovra);

}  // namespace ComponentsBox

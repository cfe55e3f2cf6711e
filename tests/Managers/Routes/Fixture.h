#pragma once
// A routes manager's surroundings for a test: a scratch folder, a path driver, a renderer and
// the fake settings and sentences, joined in one record.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Drivers/URLPathDriver.h"
#include "Managers/Routes/Fakes.h"
#include "Managers/RoutesManager.h"
#include "Modules/Quirlo/Quirlo.h"
#include "Support/TempTree.h"

namespace routes_test {

class RoutesFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::is_directory(dir.Path()));
        driver = std::make_unique<Drivers::URLPathDriver>(Models::KovraModel{}, "");
        quirlo = Modules::Quirlo::NewQuirlo();
        kovra.Request = driver.get();
        kovra.Settings = &settings;
        kovra.I18N = &i18n;
        kovra.Quirlo = quirlo.get();
    }

    // The JSON text `json` with every "@" standing for the scratch folder.
    Utils::Value Entry(std::string json) const {
        for (size_t at = json.find('@'); at != std::string::npos; at = json.find('@', at)) {
            json.replace(at, 1, dir.Path());
            at += dir.Path().size();
        }
        Utils::Value entry;
        EXPECT_TRUE(Utils::JSONDecode(json, entry)) << json;
        return entry;
    }

    std::unique_ptr<Managers::RoutesManager> Manager(const std::string& json) {
        return Managers::NewRoutesManager(kovra, Entry(json));
    }

    TempTree dir;
    FakeSettings settings;
    FakeI18N i18n;
    std::unique_ptr<Drivers::URLPathDriver> driver;
    std::unique_ptr<Modules::Quirlo::Quirlo> quirlo;
    Models::KovraModel kovra;
};

}  // namespace routes_test

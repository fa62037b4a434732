// A value made in one module is changed and destroyed in another: each module has its own copy
// of the framework and its own loader, and all of them share the core's one heap.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "framework/qel_var_impl.h"

namespace {

void* OpenFixture(const char* name) {
    const std::string path = std::string(QEL_FIXTURE_DIR) + "/" + name;
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    return h;
}

template <typename Fn>
Fn Symbol(void* module, const char* name) {
    return reinterpret_cast<Fn>(dlsym(module, name));
}

TEST(ValuesAcrossModules, MadeInOneResizedAndFreedInAnother) {
    void* maker = OpenFixture("libframework_value_maker.so");
    void* user = OpenFixture("libframework_value_user.so");
    ASSERT_TRUE(maker && user);
    auto make = Symbol<iQELVar* (*)(const char*)>(maker, "FixtureMakeValue");
    auto makeBlock = Symbol<void* (*)(uint32_t)>(maker, "FixtureMakeBlock");
    auto growAndRelease = Symbol<int (*)(iQELVar*, uint32_t)>(user, "FixtureGrowAndRelease");
    auto adopt = Symbol<int (*)(void*, uint32_t)>(user, "FixtureAdoptBlock");
    auto makerRecord = Symbol<void* (*)()>(maker, "FixtureLoaderRecord");
    auto userRecord = Symbol<void* (*)()>(user, "FixtureLoaderRecord");
    ASSERT_TRUE(make && makeBlock && growAndRelease && adopt && makerRecord && userRecord);

    // Each module has a loader of its own.
    EXPECT_NE(makerRecord(), userRecord());
    EXPECT_NE(makerRecord(), static_cast<void*>(QELCommonCoreModule::Get()));

    iQELVar* v = make("made in the maker");
    ASSERT_EQ(QELGetVarKind(v), 66u);
    EXPECT_EQ(growAndRelease(v, 4096), 0);

    void* block = makeBlock(16);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x7E, 16);
    EXPECT_EQ(adopt(block, 16), 0x7E);

    // And the other way round: a value of this program is grown and freed by the user module.
    auto* mine = new QELVarImpl<>("made here");
    EXPECT_EQ(growAndRelease(mine, 100000), 0);

    dlclose(user);
    dlclose(maker);
}

} // namespace

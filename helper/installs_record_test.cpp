#include "helper/installs_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/json/value.h"
#include "core/unique_fd.h"
#include "helper/older_records.h"
#include "helper/shell.h"
#include "helper/test_support.h"
#include "helper/turns.h"

namespace lt::helper {

// A record in a failure's message as it is written.
static void PrintTo(const AccountInstalls& installs, std::ostream* out) {
    *out << installs_json(installs);
}

namespace {

using namespace testing_support;

constexpr uid_t first = 61001, second = 61002;

std::string hash_of(std::string_view content) {
    return blake3_hex(as_bytes(content));
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Two accounts' helper runs on one machine of temporary folders, each account with a data folder
// that holds the records of what it installed.
class SharedComputer {
public:
    SharedComputer() {
        for (const fs::path& folder :
             {folders_.program_files, folders_.program_files_common, folders_.program_data})
            fs::create_directories(folder);
        write_text(dir_.path() / "bin/loomtide", "launcher");
        context_ = allowed_roots(folders_, dir_.path() / "bin/loomtide");
    }

    std::map<uid_t, std::string> names = {{first, "ltone"}, {second, "lttwo"}};
    std::map<uid_t, std::string> homes;  // else the folder above the account's data folder

    fs::path data(uid_t account) const {
        return dir_.path() / ("home-" + std::to_string(account)) / "data";
    }

    // A plan of `account` that installs `product` from `channel`: the shared reeds with
    // `content`, a plug-in of its own, the shared menu entry and Apps & features entry. The
    // account's launcher holds the product's records.
    Report install(uid_t account, std::string_view content, std::string channel = "stable",
                   std::string product = "reedbank") {
        hold_records(account, product);
        Plan plan{1, {}, PlanInstall{product, std::move(channel), {}}};
        plan.ops.push_back(
            staged_place(staging_, InstallTarget::support, "Shared/Reeds.bin", content));
        plan.ops.push_back(staged_place(staging_, InstallTarget::vst3, own_plugin(account), "own"));
        plan.ops.push_back(op::Shortcut{InstallScope::machine, LinkLocation::start_menu,
                                        std::nullopt, "Reedbank", InstallTarget::support,
                                        "Shared/Reeds.bin"});
        plan.ops.push_back(op::UninstallEntry{InstallScope::machine, "Fernhollow.Reedbank",
                                              "reedbank", "Reedbank", "Fernhollow", "1.0.0",
                                              InstallTarget::support, "Shared", std::nullopt, 1});
        return run(account, plan);
    }

    Report uninstall(uid_t account, std::string product = "reedbank") {
        Plan plan{1, {}, PlanInstall{std::move(product), std::nullopt, {}}};
        plan.ops.push_back(op::Remove{InstallTarget::support, "Shared/Reeds.bin"});
        plan.ops.push_back(op::Remove{InstallTarget::vst3, own_plugin(account)});
        plan.ops.push_back(op::RemoveShortcut{InstallScope::machine, LinkLocation::start_menu,
                                              std::nullopt, "Reedbank"});
        plan.ops.push_back(op::RemoveUninstallEntry{InstallScope::machine, "Fernhollow.Reedbank"});
        return run(account, plan);
    }

    Report run(uid_t account, const Plan& plan) {
        ApplyContext context = context_;
        context.staging_owner = StagingOwner{account, data(account)};
        Report report =
            execute_plan_for_account(plan, context, OwnerCheck::off, account, accounts());
        // As the helper's run ends when its plans list all the install has.
        if (report.ok && plan.install && plan.install->lists_all) {
            ListedFiles listed;
            add_listed_files(plan, context, listed);
            if (auto dropped = drop_unlisted_claims(context, OwnerCheck::off, account,
                                                    plan.install->product, listed);
                !dropped) {
                report.ok = false;
                report.error = dropped.error().message;
            }
        }
        return report;
    }

    // The computer's accounts as `names` has them, each with its home above its data folder.
    AccountLookup accounts() const {
        return [this](uid_t uid) -> std::optional<Account> {
            auto name = names.find(uid);
            if (name == names.end())
                return std::nullopt;
            if (name->second.empty())
                return Account{};  // the system can't say
            auto home = homes.find(uid);
            return Account{name->second,
                           home != homes.end() ? home->second : data(uid).parent_path().string()};
        };
    }

    // The product's records in the account's data folder, as its launcher writes them.
    void hold_records(uid_t account, const std::string& product) const {
        fs::path manifest = data(account) / "products" / product / "manifest.json";
        if (fs::exists(manifest))
            return;
        write_text(manifest, "{}");
        EXPECT_EQ(::chown(manifest.c_str(), account, account), 0);
    }

    std::map<uid_t, AccountInstalls> records() const {
        return read_accounts(*context_.installs_folder);
    }
    // The files an account's record lists, whatever the product.
    std::map<std::string, std::string> claimed_files(uid_t account) const {
        std::map<std::string, std::string> files;
        const auto all = records();
        auto installs = all.find(account);
        if (installs == all.end())
            return files;
        for (const auto& [product, claims] : installs->second.products)
            files.insert(claims.files.begin(), claims.files.end());
        return files;
    }
    fs::path record_file(uid_t account) const {
        return *context_.installs_folder / (std::to_string(account) + ".json");
    }
    // Puts `text` in as the account's record the way any helper writes it (a new file renamed
    // over the old), its "@ROOT@" standing for this machine's folder.
    void put_record(uid_t account, std::string text) const {
        const std::string root = dir_.path().string();
        for (std::size_t at = text.find("@ROOT@"); at != std::string::npos;
             at = text.find("@ROOT@", at + root.size()))
            text.replace(at, 6, root);
        fs::create_directories(*context_.installs_folder);
        const fs::path part = record_file(account).string() + ".part";
        write_text(part, text);
        ASSERT_EQ(::chmod(part.c_str(), 0600), 0);
        fs::rename(part, record_file(account));
    }
    std::optional<std::string> generation() const {
        return record_generation(*context_.installs_folder);
    }

    std::string own_plugin(uid_t account) const {
        return "Reedbank.vst3/" + std::to_string(account);
    }
    fs::path plugin(uid_t account) const {
        return folders_.program_files_common / "vst3" / own_plugin(account);
    }
    fs::path reeds() const {
        return folders_.program_data / "FernhollowSoundGuild/Shared/Reeds.bin";
    }
    fs::path menu_entry() const { return folders_.common_programs / "Reedbank.desktop"; }
    fs::path shell_entry() const {
        return uninstall_entry_file(platform::machine_registry_folder(folders_),
                                    "Fernhollow.Reedbank");
    }
    const fs::path& staging() const { return staging_; }
    const ApplyContext& context() const { return context_; }
    ApplyContext& context() { return context_; }

private:
    TempDir dir_;
    platform::SystemFolders folders_ = folders_below(dir_.path());
    fs::path staging_ = dir_.path() / "staging";
    ApplyContext context_;
};

class TwoAccounts : public testing::Test {
protected:
    void SetUp() override {
        // Only records of root's count, and only root writes them.
        if (::geteuid() != 0)
            GTEST_SKIP() << "the record of installs is root's";
        machine_.emplace();
    }

    SharedComputer& m() { return *machine_; }

    std::optional<SharedComputer> machine_;
};

std::string error_of(const Report& report) {
    return report.ok ? "ok" : report.error.value_or("failed without a word");
}

TEST_F(TwoAccounts, AnAccountsUninstallLeavesWhatAnotherAccountsInstallLists) {
    ASSERT_EQ(error_of(m().install(first, "reeds")), "ok");
    ASSERT_EQ(error_of(m().install(second, "reeds")), "ok");  // the accounts share the file
    const ProductClaims theirs = m().records()[second].products.at("reedbank");
    EXPECT_EQ(theirs.files.at(m().reeds().string()), hash_of("reeds"));
    EXPECT_EQ(theirs.channel, "stable");
    EXPECT_EQ(theirs.data_folder, m().data(second).string());

    ASSERT_EQ(error_of(m().uninstall(second)), "ok");
    // The second account's own plug-in went; what the first account lists stayed.
    EXPECT_FALSE(fs::exists(m().plugin(second)));
    EXPECT_EQ(read_text(m().reeds()), "reeds");
    EXPECT_TRUE(fs::exists(m().menu_entry()));
    EXPECT_TRUE(fs::exists(m().shell_entry()));
    EXPECT_FALSE(fs::exists(m().record_file(second)));
    EXPECT_EQ(m().claimed_files(first).size(), 2u);
    EXPECT_EQ(m().records()[first].products.at("reedbank").shell,
              (std::set<std::string>{"entry Fernhollow.Reedbank", "shortcut start_menu Reedbank"}));

    // The last account that lists them takes them away.
    ASSERT_EQ(error_of(m().uninstall(first)), "ok");
    EXPECT_FALSE(fs::exists(m().reeds()));
    EXPECT_FALSE(fs::exists(m().menu_entry()));
    EXPECT_FALSE(fs::exists(m().shell_entry()));
    EXPECT_TRUE(m().records().empty());
}

TEST_F(TwoAccounts, AccountsOnOneChannelUpdateWhatTheyShareAndTheOthersClaimFollows) {
    ASSERT_EQ(error_of(m().install(first, "reeds")), "ok");
    ASSERT_EQ(error_of(m().install(second, "reeds")), "ok");

    // Either account's update moves the file for both: the other's claim follows it, so its
    // launcher finds the build it now has, and its uninstall still leaves the file to the first.
    ASSERT_EQ(error_of(m().install(first, "new reeds")), "ok");
    EXPECT_EQ(read_text(m().reeds()), "new reeds");
    EXPECT_EQ(m().claimed_files(second).at(m().reeds().string()), hash_of("new reeds"));
    ASSERT_EQ(error_of(m().install(second, "newest reeds")), "ok");
    EXPECT_EQ(m().claimed_files(first).at(m().reeds().string()), hash_of("newest reeds"));
    ASSERT_EQ(error_of(m().install(second, "newest reeds")), "ok");  // at once: nothing to move

    // A change of channel would leave the other account's install with another channel's file.
    EXPECT_EQ(error_of(m().install(second, "beta reeds", "beta")),
              "can't install Support/Shared/Reeds.bin: ltone's install of it is on the stable "
              "channel and has another file there. Choose the stable channel for it too, or ask "
              "ltone to uninstall it first.");
    EXPECT_EQ(read_text(m().reeds()), "newest reeds");
    EXPECT_EQ(m().records()[second].products.at("reedbank").channel, "stable");

    // Once the first account has gone, the channel is the second's to change.
    ASSERT_EQ(error_of(m().uninstall(first)), "ok");
    EXPECT_EQ(error_of(m().install(second, "beta reeds", "beta")), "ok");
    EXPECT_EQ(m().records()[second].products.at("reedbank").channel, "beta");
}

TEST_F(TwoAccounts, OtherContentOverAnotherInstallsFileIsRefusedSayingWhatToDo) {
    ASSERT_EQ(error_of(m().install(first, "beta reeds", "beta")), "ok");
    EXPECT_EQ(error_of(m().install(second, "stable reeds")),
              "can't install Support/Shared/Reeds.bin: ltone's install of it is on the beta "
              "channel and has another file there. Choose the beta channel for it too, or ask "
              "ltone to uninstall it first.");
    // Refused before anything ran: the second account's own file isn't there either.
    EXPECT_EQ(read_text(m().reeds()), "beta reeds");
    EXPECT_FALSE(fs::exists(m().plugin(second)));
    EXPECT_FALSE(m().records().contains(second));
    // A plan of a product the first account doesn't have learns nothing of whose the file is.
    EXPECT_EQ(error_of(m().install(second, "stable reeds", "beta", "madeup")),
              "can't install Support/Shared/Reeds.bin: another account's install has another file "
              "there.");

    // Another product of the first account lists the file too: no channel makes it the same.
    ASSERT_EQ(error_of(m().install(first, "beta reeds", "beta", "marram")), "ok");
    m().names.erase(first);
    m().names.emplace(first, "");  // an account the system has no name for
    EXPECT_EQ(error_of(m().install(second, "other reeds", "beta")),
              "can't install Support/Shared/Reeds.bin: account 61001's install has another file "
              "there. Ask account 61001 to update or uninstall it first.");
}

// A shortcut or entry another account's install of another product lists is never pointed at
// something else: refused by the run's checks and by the run, before anything is placed. The
// installs of one product share theirs.
TEST_F(TwoAccounts, AnotherProductsShortcutOrEntryIsNeverWrittenOver) {
    ASSERT_EQ(error_of(m().install(first, "reeds")), "ok");
    m().hold_records(second, "sedge");
    struct Case {
        const char* what;
        Op op;
        std::string error;
    };
    const Case cases[] = {
        {"shortcut",
         op::Shortcut{InstallScope::machine, LinkLocation::start_menu, std::nullopt, "Reedbank",
                      InstallTarget::vst3, "Sedge.vst3"},
         "can't write the Start-menu shortcut \"Reedbank\": ltone's install has one there. Ask "
         "ltone to uninstall it first."},
        {"entry",
         op::UninstallEntry{InstallScope::machine, "Fernhollow.Reedbank", "sedge", "Sedge",
                            "Fernhollow", "1.0.0", InstallTarget::vst3, "Sedge.vst3", std::nullopt,
                            1},
         "can't write the Apps & features entry Fernhollow.Reedbank: ltone's install has one "
         "there. Ask ltone to uninstall it first."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Plan plan{
            1,
            {staged_place(m().staging(), InstallTarget::vst3, "Sedge.vst3", "sedge"), c.op},
            PlanInstall{"sedge", "stable", {}}};
        ApplyContext context = m().context();
        context.staging_owner = StagingOwner{second, m().data(second)};
        auto checked =
            check_claims_for_account(plan, context, OwnerCheck::off, second, m().accounts());
        EXPECT_EQ(checked ? "ok" : checked.error().message, c.error);
        EXPECT_EQ(error_of(m().run(second, plan)), c.error);
        EXPECT_FALSE(m().records().contains(second));
    }
    EXPECT_EQ(error_of(m().install(second, "reeds")), "ok");
}

// The first account installed Reedbank with an older release, whose helper recorded no data
// folder, then Marram with this one, whose run names its data folder.
void earlier_claims_then_another_product(SharedComputer& m) {
    m.put_record(first, std::string(older::older_record_json));
    write_text(m.reeds(), "reeds");
    write_text(m.plugin(first), "own");
    m.hold_records(first, "reedbank");
    m.hold_records(first, "marram");
    Plan marram{1,
                {staged_place(m.staging(), InstallTarget::support, "Shared/Marram.bin", "marram")},
                PlanInstall{"marram", "stable", {}}};
    ASSERT_EQ(error_of(m.run(first, marram)), "ok");
}

TEST_F(TwoAccounts, ClaimsThatNoLongerStandBlockNothingAndLeaveTheRecord) {
    // An earlier helper's record: the files an account listed, with no product.
    auto write_earlier_record = [](SharedComputer& m) {
        fs::create_directories(*m.context().installs_folder);
        write_text(m.record_file(first), R"({"files":{")" + m.reeds().string() + R"(":")" +
                                             hash_of("beta reeds") + R"("},"shell":[]})");
        ::chmod(m.record_file(first).c_str(), 0644);
    };
    struct Case {
        std::string what;
        std::function<void(SharedComputer&)> make;
        std::string error;  // of the second account's install; "ok" when nothing blocks it
    };
    const Case cases[] = {
        {"the install stands", [](SharedComputer& m) { m.install(first, "beta reeds", "beta"); },
         "can't install Support/Shared/Reeds.bin: ltone's install of it is on the beta channel "
         "and has another file there. Choose the beta channel for it too, or ask ltone to "
         "uninstall it first."},
        {"the account was removed",
         [](SharedComputer& m) {
             m.install(first, "beta reeds", "beta");
             m.names.erase(first);
         },
         "ok"},
        {"its data folder was deleted",
         [](SharedComputer& m) {
             m.install(first, "beta reeds", "beta");
             fs::remove_all(m.data(first));
         },
         "ok"},
        {"an older launcher uninstalled it",
         [](SharedComputer& m) {
             m.install(first, "beta reeds", "beta");
             fs::remove_all(m.data(first) / "products/reedbank");
         },
         "ok"},
        {"an earlier helper recorded a file that is still there",
         [&](SharedComputer& m) {
             write_earlier_record(m);
             write_text(m.reeds(), "beta reeds");
         },
         "can't install Support/Shared/Reeds.bin: another account's install has another file "
         "there."},
        {"an earlier helper recorded a file an older launcher removed", write_earlier_record, "ok"},
        // The earlier helper names no data folder; a later run of the account names one.
        {"an earlier helper's claims, while the data folder a later run named holds a product",
         [](SharedComputer& m) { earlier_claims_then_another_product(m); },
         "can't install Support/Shared/Reeds.bin: another account's install has another file "
         "there."},
        {"an earlier helper's claims, once the data folder a later run named was deleted",
         [](SharedComputer& m) {
             earlier_claims_then_another_product(m);
             fs::remove_all(m.data(first));
         },
         "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedComputer m;
        c.make(m);
        const auto before = m.records();
        ASSERT_EQ(error_of(m.install(second, "stable reeds")), c.error);
        if (c.error != "ok") {
            EXPECT_EQ(m.records(), before);
            continue;
        }
        // The claims that blocked nothing are gone from the record, and with them any say over
        // the file: the second account's uninstall takes it.
        EXPECT_TRUE(m.claimed_files(first).empty());
        EXPECT_EQ(read_text(m.reeds()), "stable reeds");
        ASSERT_EQ(error_of(m.uninstall(second)), "ok");
        EXPECT_FALSE(fs::exists(m.reeds()));
    }
}

// The launcher finishes a stopped change on its own when all its work is on disk, with no
// helper run after it: the account's claims that change let go of go at its next run, whatever
// that run is of, so that they never hold another account's install up.
TEST_F(TwoAccounts, ClaimsLeftByAChangeTheLauncherFinishedAloneGoAtTheAccountsNextRun) {
    // The launcher's own uninstall finished: the helper took the files, the records went.
    auto uninstalled_alone = [](SharedComputer& m) {
        fs::remove(m.reeds());
        fs::remove(m.plugin(first));
        fs::remove_all(m.data(first) / "products/reedbank");
    };
    // An update finished: the helper took the shared reeds away; the records say the new build.
    auto updated_alone = [](SharedComputer& m) { fs::remove(m.reeds()); };
    // The account's next run: reedbank again, with only its own plug-in, its plan listing all
    // the install has (as after a change finished alone) or only what is new to its records.
    auto reinstall = [](bool lists_all) {
        return [lists_all](SharedComputer& m) {
            m.hold_records(first, "reedbank");
            Plan plan{1,
                      {staged_place(m.staging(), InstallTarget::vst3, m.own_plugin(first), "own")},
                      PlanInstall{"reedbank", "stable", {}, std::nullopt, lists_all}};
            return m.run(first, plan);
        };
    };
    auto uninstall = [](SharedComputer& m) {
        Plan plan{1,
                  {op::Remove{InstallTarget::vst3, m.own_plugin(first)},
                   op::RemoveShortcut{InstallScope::machine, LinkLocation::start_menu, std::nullopt,
                                      "Reedbank"},
                   op::RemoveUninstallEntry{InstallScope::machine, "Fernhollow.Reedbank"}},
                  PlanInstall{"reedbank", std::nullopt, {}, std::nullopt, true}};
        return m.run(first, plan);
    };
    auto other_product = [](SharedComputer& m) {
        m.hold_records(first, "sedge");
        Plan plan{1,
                  {staged_place(m.staging(), InstallTarget::vst3, "Sedge.vst3/own", "sedge")},
                  PlanInstall{"sedge", "stable", {}}};
        return m.run(first, plan);
    };
    struct Case {
        std::string what;
        std::function<void(SharedComputer&)> finished_alone;
        std::function<Report(SharedComputer&)> next_run;
        std::set<std::string> products;  // the first account lists afterwards
        bool reeds_listed;
    };
    const Case cases[] = {
        {"an uninstall, then another product's install",
         uninstalled_alone,
         other_product,
         {"sedge"},
         false},
        {"an uninstall, then an install listing all it has",
         uninstalled_alone,
         reinstall(true),
         {"reedbank"},
         false},
        {"an update, then an install listing all it has",
         updated_alone,
         reinstall(true),
         {"reedbank"},
         false},
        {"an update, then an uninstall", updated_alone, uninstall, {}, false},
        // A plan that names only what is new to the records can't tell: the claim stays.
        {"an uninstall, then an install naming only new files",
         uninstalled_alone,
         reinstall(false),
         {"reedbank"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedComputer m;
        ASSERT_EQ(error_of(m.install(first, "reeds")), "ok");
        c.finished_alone(m);
        ASSERT_EQ(error_of(c.next_run(m)), "ok");
        std::set<std::string> products;
        const auto records = m.records();
        if (auto own = records.find(first); own != records.end())
            for (const auto& [product, claims] : own->second.products) products.insert(product);
        EXPECT_EQ(products, c.products);
        EXPECT_EQ(m.claimed_files(first).contains(m.reeds().string()), c.reeds_listed);
        // Another account's install of other content there is let in.
        EXPECT_EQ(error_of(m.install(second, "other reeds", "beta")),
                  c.reeds_listed ? "can't install Support/Shared/Reeds.bin: ltone's install of "
                                   "it is on the stable channel and has another file there. "
                                   "Choose the stable channel for it too, or ask ltone to "
                                   "uninstall it first."
                                 : "ok");
    }
}

TEST_F(TwoAccounts, AnEarlierHelpersClaimOfTheSameContentFollowsAndBecomesTheProducts) {
    ASSERT_EQ(error_of(m().install(first, "reeds")), "ok");
    write_text(m().record_file(second), R"({"files":{")" + m().reeds().string() + R"(":")" +
                                            hash_of("reeds") +
                                            R"("},"shell":["entry Fernhollow.Reedbank"]})");
    ASSERT_EQ(::chmod(m().record_file(second).c_str(), 0600), 0);
    ASSERT_EQ(error_of(m().install(first, "new reeds")), "ok");
    EXPECT_EQ(m().records()[second].products.at("").files.at(m().reeds().string()),
              hash_of("new reeds"));

    // The second account's next plan of the product lists the file: the product's claim now.
    m().hold_records(second, "reedbank");
    Plan keep{1,
              {},
              PlanInstall{"reedbank",
                          "stable",
                          {{InstallTarget::support, "Shared/Reeds.bin", hash_of("new reeds"),
                            std::string("new reeds").size()}}}};
    ASSERT_EQ(error_of(m().run(second, keep)), "ok");
    const AccountInstalls theirs = m().records()[second];
    EXPECT_EQ(theirs.products.at("reedbank").files.at(m().reeds().string()), hash_of("new reeds"));
    EXPECT_EQ(theirs.products.at("").files.size(), 0u);
    EXPECT_EQ(theirs.products.at("").shell, std::set<std::string>{"entry Fernhollow.Reedbank"});
}

TEST_F(TwoAccounts, AFailedRunKeepsClaimsOnlyOnWhatItPlaced) {
    struct Case {
        std::string what;
        std::function<void(SharedComputer&, op::Place&)> spoil;  // the update's plug-in placement
    };
    const Case cases[] = {
        {"a folder in the way",
         [](SharedComputer& m, op::Place&) {
             fs::remove(m.plugin(first));
             fs::create_directories(m.plugin(first) / "in-the-way");
         }},
        {"a staged file gone", [](SharedComputer&, op::Place& place) { fs::remove(place.source); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedComputer m;
        ASSERT_EQ(error_of(m.install(first, "reeds")), "ok");
        // An update: new reeds placed, then the plug-in fails, and the extra file is never
        // reached.
        Plan update{1, {}, PlanInstall{"reedbank", "stable", {}}};
        update.ops.push_back(
            staged_place(m.staging(), InstallTarget::support, "Shared/Reeds.bin", "new reeds"));
        op::Place plugin =
            staged_place(m.staging(), InstallTarget::vst3, m.own_plugin(first), "new own");
        c.spoil(m, plugin);
        update.ops.push_back(plugin);
        update.ops.push_back(staged_place(m.staging(), InstallTarget::clap, "Extra.clap", "extra"));
        ASSERT_NE(error_of(m.run(first, update)), "ok");

        const fs::path extra = m.context().install_folders.at(InstallTarget::clap) / "Extra.clap";
        EXPECT_EQ(m.claimed_files(first),
                  (std::map<std::string, std::string>{{m.reeds().string(), hash_of("new reeds")},
                                                      {m.plugin(first).string(), hash_of("own")}}));
        // Nothing of the first account's stands on the file the run never placed.
        m.hold_records(second, "reedbank");
        Plan other{1,
                   {staged_place(m.staging(), InstallTarget::clap, "Extra.clap", "other extra")},
                   PlanInstall{"reedbank", "beta", {}}};
        EXPECT_EQ(error_of(m.run(second, other)), "ok");
        EXPECT_EQ(read_text(extra), "other extra");
    }
}

TEST_F(TwoAccounts, KeptFilesAreListedWithoutBeingPlaced) {
    ASSERT_EQ(error_of(m().install(first, "reeds")), "ok");
    const auto placed_at = fs::last_write_time(m().reeds());
    m().hold_records(second, "reedbank");
    auto keep = [&](std::uint64_t size) {
        return Plan{
            1,
            {},
            PlanInstall{"reedbank",
                        "stable",
                        {{InstallTarget::support, "Shared/Reeds.bin", hash_of("reeds"), size}}}};
    };
    // One that isn't there as the plan says fails the run, and nothing is recorded.
    const std::string not_there =
        "can't record Support/Shared/Reeds.bin: it isn't on disk as the build has it; try again";
    EXPECT_EQ(error_of(m().run(second, keep(4))), not_there);
    EXPECT_FALSE(m().records().contains(second));
    // The run's checks look at the content too: a kept file is claimed only with the content
    // there, never with another the account names.
    struct Case {
        const char* what;
        std::string hash;
        std::uint64_t size;
        std::string error;
    };
    const Case cases[] = {
        {"as on disk", hash_of("reeds"), 5, "ok"},
        {"another length", hash_of("reeds"), 4, not_there},
        {"other content of the same length", hash_of("weeds"), 5, not_there},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Plan plan = keep(c.size);
        plan.install->kept[0].hash = c.hash;
        ApplyContext context = m().context();
        context.staging_owner = StagingOwner{second, m().data(second)};
        auto checked =
            check_claims_for_account(plan, context, OwnerCheck::off, second, m().accounts());
        EXPECT_EQ(checked ? "ok" : checked.error().message, c.error);
    }
    EXPECT_FALSE(m().records().contains(second));

    ASSERT_EQ(error_of(m().run(second, keep(5))), "ok");
    EXPECT_EQ(fs::last_write_time(m().reeds()), placed_at);
    EXPECT_EQ(m().claimed_files(second),
              (std::map<std::string, std::string>{{m().reeds().string(), hash_of("reeds")}}));
    ASSERT_EQ(error_of(m().uninstall(first)), "ok");
    EXPECT_EQ(read_text(m().reeds()), "reeds");
}

// A run killed after it placed new content in a file the account's other product lists, before
// it listed that product following it, leaves the other's claim naming the content before. The
// next run that keeps the file, whose checks saw the new content there, puts the claim right.
TEST_F(TwoAccounts, AnotherProductsClaimFollowsAFileKeptWithNewContent) {
    ASSERT_EQ(error_of(m().install(first, "reeds", "stable", "marram")), "ok");
    ASSERT_EQ(error_of(m().install(first, "reeds")), "ok");
    auto claim_of = [&](const std::string& product) {
        return m().records()[first].products.at(product).files.at(m().reeds().string());
    };
    ASSERT_EQ(claim_of("marram"), hash_of("reeds"));
    Plan keep{1,
              {},
              PlanInstall{"reedbank",
                          "beta",
                          {{InstallTarget::support, "Shared/Reeds.bin", hash_of("new reeds"), 9}}}};
    // Only content seen there is followed: not the plan's word for a file of the same length.
    write_text(m().reeds(), "odd reeds");
    ASSERT_EQ(error_of(m().run(first, keep)), "ok");
    EXPECT_EQ(claim_of("marram"), hash_of("reeds"));

    write_text(m().reeds(), "new reeds");  // placed by the killed run
    ASSERT_EQ(error_of(m().run(first, keep)), "ok");
    EXPECT_EQ(claim_of("reedbank"), hash_of("new reeds"));
    EXPECT_EQ(claim_of("marram"), hash_of("new reeds"));
}

TEST_F(TwoAccounts, TheRecordIsRootsAlone) {
    // An earlier helper left the folder and a record readable by everyone.
    fs::create_directories(*m().context().installs_folder);
    ASSERT_EQ(::chmod(m().context().installs_folder->c_str(), 0755), 0);
    write_text(m().record_file(second), R"({"files":{},"shell":["entry X"]})");
    ASSERT_EQ(::chmod(m().record_file(second).c_str(), 0644), 0);

    ASSERT_EQ(error_of(m().install(first, "reeds")), "ok");
    EXPECT_EQ(mode_of(*m().context().installs_folder), 0700u);
    EXPECT_EQ(mode_of(m().record_file(first)), 0600u);
    EXPECT_EQ(mode_of(m().record_file(second)), 0600u);

    // A record another user could have written counts for nothing, nor does a folder anyone
    // may write to.
    ASSERT_EQ(::chmod(m().record_file(first).c_str(), 0666), 0);
    EXPECT_FALSE(m().records().contains(first));
    ASSERT_EQ(::chmod(m().record_file(first).c_str(), 0600), 0);
    ASSERT_EQ(::chown(m().record_file(first).c_str(), 65534, 65534), 0);
    EXPECT_FALSE(m().records().contains(first));
    ASSERT_EQ(::chown(m().record_file(first).c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(m().context().installs_folder->c_str(), 0777), 0);
    EXPECT_TRUE(m().records().empty());
}

// A run that holds the record for long (a slow disk, or an account that slows its own run
// down) makes another account's run wait only so long: it then fails, having changed nothing.
TEST_F(TwoAccounts, AnotherRunsHoldOnTheRecordIsWaitedForWithinABound) {
    ASSERT_EQ(error_of(m().install(first, "reeds")), "ok");
    UniqueFd held(::open((*m().context().installs_folder / ".lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    m().context().record_lock_wait = std::chrono::seconds(1);
    // Against a run that would never end: the hold is let go after a bound far beyond the
    // wait, which fails the test.
    auto run = std::async(std::launch::async, [&] { return m().install(second, "reeds"); });
    bool waited_forever = run.wait_for(std::chrono::seconds(60)) != std::future_status::ready;
    held.reset();
    Report refused = run.get();
    EXPECT_FALSE(waited_forever);
    EXPECT_EQ(refused.error.value_or(""),
              "another install or uninstall for all users of this computer has been under way "
              "for over 1 second; try again once it has finished");
    EXPECT_FALSE(fs::exists(m().plugin(second)));
    EXPECT_FALSE(m().records().contains(second));
    // Once it is let go, the run goes ahead.
    EXPECT_EQ(error_of(m().install(second, "reeds")), "ok");
}

// What a launcher hears of a run that waits for its turn, written to a log shared by the runs.
class HeardWait final : public TurnWatch {
public:
    HeardWait(std::string who, std::function<void(std::string)> log)
        : who_(std::move(who)), log_(std::move(log)) {}
    bool waiting() override {
        log_(who_ + " waits");
        waited = true;
        return true;
    }
    bool idle(std::chrono::milliseconds span) override {
        std::this_thread::sleep_for(span);
        return wanted;
    }
    bool going() override {
        log_(who_ + " goes");
        return true;
    }
    std::atomic<bool> waited = false;
    std::atomic<bool> wanted = true;

private:
    std::string who_;
    std::function<void(std::string)> log_;
};

bool soon(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// A run that has to wait says so, and goes before any run that comes after it, however soon
// that one starts: an account whose runs follow one another can't keep another's waiting.
TEST_F(TwoAccounts, ARunThatWaitsSaysSoAndGoesBeforeAnyRunThatCameAfterIt) {
    ASSERT_EQ(error_of(m().install(first, "reeds")), "ok");
    m().hold_records(second, "reedbank");
    const Plan seconds_install{
        1,
        {staged_place(m().staging(), InstallTarget::vst3, m().own_plugin(second), "own")},
        PlanInstall{"reedbank", "stable", {}}};
    const Plan firsts_next{1,
                           {op::Remove{InstallTarget::vst3, m().own_plugin(first)}},
                           PlanInstall{"reedbank", std::nullopt, {}}};
    std::mutex mutex;
    std::vector<std::string> log;
    auto note = [&](std::string event) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(event));
    };
    HeardWait seconds_watch("second", note), firsts_watch("first", note);
    auto run = [&](uid_t account, const Plan& plan, TurnWatch& watch) {
        ApplyContext context = m().context();
        context.staging_owner = StagingOwner{account, m().data(account)};
        context.turn_watch = &watch;
        Report report =
            execute_plan_for_account(plan, context, OwnerCheck::off, account, m().accounts());
        note(std::to_string(account) + " done");
        return report;
    };

    // The first account's long run holds the record.
    auto held = HeldRecord::take(m().context(), OwnerCheck::off);
    ASSERT_TRUE(held && *held);
    auto seconds_run =
        std::async(std::launch::async, [&] { return run(second, seconds_install, seconds_watch); });
    ASSERT_TRUE(soon([&] { return seconds_watch.waited.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // It ends, and the first account's next run starts at once.
    held->reset();
    auto firsts_run =
        std::async(std::launch::async, [&] { return run(first, firsts_next, firsts_watch); });
    EXPECT_EQ(error_of(seconds_run.get()), "ok");
    EXPECT_EQ(error_of(firsts_run.get()), "ok");
    std::lock_guard lock(mutex);
    const auto at = [&](const std::string& event) {
        return std::find(log.begin(), log.end(), event) - log.begin();
    };
    EXPECT_LT(at("second goes"), at(std::to_string(first) + " done"))
        << testing::PrintToString(log);
    EXPECT_LT(at(std::to_string(second) + " done"), at(std::to_string(first) + " done"));
    EXPECT_TRUE(fs::exists(m().plugin(second)));
    EXPECT_FALSE(fs::exists(m().plugin(first)));
}

// The bound on a wait holds only where nobody hears of it: a launcher that hears its run waits
// shows that, and the wait lasts until the turn comes or the launcher stops waiting; the run
// then ends having changed nothing.
TEST_F(TwoAccounts, AHeardWaitOutlastsTheBoundAndEndsWhenTheLauncherStopsWaiting) {
    ASSERT_EQ(error_of(m().install(first, "reeds")), "ok");
    m().hold_records(second, "reedbank");
    m().context().record_lock_wait = std::chrono::milliseconds(200);
    const Plan plan{
        1,
        {staged_place(m().staging(), InstallTarget::vst3, m().own_plugin(second), "own")},
        PlanInstall{"reedbank", "stable", {}}};
    HeardWait watch("second", [](const std::string&) {});
    ApplyContext context = m().context();
    context.staging_owner = StagingOwner{second, m().data(second)};
    context.turn_watch = &watch;

    auto held = HeldRecord::take(m().context(), OwnerCheck::off);
    ASSERT_TRUE(held && *held);
    auto waiting = std::async(std::launch::async, [&] {
        return execute_plan_for_account(plan, context, OwnerCheck::off, second, m().accounts());
    });
    ASSERT_TRUE(soon([&] { return watch.waited.load(); }));
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
    watch.wanted = false;
    EXPECT_EQ(error_of(waiting.get()), std::string(turn_abandoned_text));
    EXPECT_FALSE(fs::exists(m().plugin(second)));
    EXPECT_FALSE(m().records().contains(second));
}

// What a helper from before products were recorded reads of a record: the files and shell items
// at its top, nothing else.
AccountInstalls as_an_older_helper_reads(const fs::path& record) {
    AccountInstalls read;
    auto value = json::Value::parse(read_text(record));
    EXPECT_TRUE(value.has_value());
    if (!value)
        return read;
    ProductClaims& claims = read.products[""];
    if (const json::Value* files = value->find("files"))
        for (const auto& [path, content] : files->as_object())
            claims.files.emplace(std::string(path.view()), std::string(content.as_string()));
    if (const json::Value* shell = value->find("shell"))
        for (const json::Value& item : shell->as_array()) claims.shell.emplace(item.as_string());
    return read;
}

TEST_F(TwoAccounts, AnOlderHelperFindsEveryProductsClaimsWhereItLooks) {
    ASSERT_EQ(error_of(m().install(first, "reeds")), "ok");
    m().hold_records(first, "marram");
    Plan marram{
        1,
        {staged_place(m().staging(), InstallTarget::support, "Shared/Marram.bin", "marram")},
        PlanInstall{"marram", "beta", {}}};
    ASSERT_EQ(error_of(m().run(first, marram)), "ok");

    // Its uninstall leaves whatever is listed there: every file and item of both products.
    const ProductClaims seen = as_an_older_helper_reads(m().record_file(first)).products[""];
    EXPECT_EQ(seen.files, m().claimed_files(first));
    EXPECT_EQ(seen.files.size(), 3u);
    EXPECT_EQ(seen.shell, m().records()[first].products.at("reedbank").shell);
    // And today's reading of it is what was written: the top's copies are no claims of their own.
    const AccountInstalls read = m().records()[first];
    EXPECT_FALSE(read.products.contains(""));
    EXPECT_EQ(read.format, installs_format);
    EXPECT_EQ(read.account, (Account{"ltone", m().data(first).parent_path().string()}));
}

TEST_F(TwoAccounts, AnOlderHelpersRecordsKeepTheirClaimsAndMoveOnlyWithinTheirChannel) {
    // Both accounts installed the product with the older release, whose helper wrote this.
    auto older_machine = [](SharedComputer& m) {
        write_text(m.reeds(), "reeds");
        for (uid_t account : {first, second}) {
            std::string record(older::older_record_json);
            const std::string number = std::to_string(account);
            for (std::size_t at = record.find("61001"); at != std::string::npos;
                 at = record.find("61001", at + number.size()))
                record.replace(at, 5, number);
            m.put_record(account, record);
            write_text(m.plugin(account), "own");
            m.hold_records(account, "reedbank");
        }
    };
    struct Case {
        std::string what;
        std::string content, channel;
        std::optional<std::string> from;  // the channel the second account's install was on
        std::string error;
        std::string first_has;  // the content the first account's claim is of afterwards
    };
    const Case cases[] = {
        {"an update on the same channel", "new reeds", "stable", "stable", "ok", "new reeds"},
        {"a switch to another channel", "beta reeds", "beta", "stable",
         "can't install Support/Shared/Reeds.bin: ltone's install of it is on the stable channel "
         "and has another file there. Choose the stable channel for it too, or ask ltone to "
         "uninstall it first.",
         "reeds"},
        {"a launcher that doesn't say which channel it had", "new reeds", "stable", std::nullopt,
         "can't install Support/Shared/Reeds.bin: ltone's install has another file there. Ask "
         "ltone to update or uninstall it first.",
         "reeds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedComputer m;
        older_machine(m);
        Plan plan{
            1,
            {staged_place(m.staging(), InstallTarget::support, "Shared/Reeds.bin", c.content)},
            PlanInstall{"reedbank", c.channel, {}, c.from}};
        EXPECT_EQ(error_of(m.run(second, plan)), c.error);
        EXPECT_EQ(m.records()[first].products.at("").files.at(m.reeds().string()),
                  hash_of(c.first_has));
        EXPECT_EQ(read_text(m.reeds()), c.first_has);
    }

    // An uninstall under either record leaves what the other lists.
    SharedComputer m;
    older_machine(m);
    ASSERT_EQ(error_of(m.uninstall(second)), "ok");
    EXPECT_EQ(read_text(m.reeds()), "reeds");
    EXPECT_TRUE(fs::exists(m.plugin(first)));
    EXPECT_FALSE(fs::exists(m.plugin(second)));
}

TEST_F(TwoAccounts, AnOlderHelpersRewriteStartsANewGenerationAndItsClaimsStand) {
    ASSERT_EQ(error_of(m().install(first, "reeds")), "ok");
    const std::optional<std::string> listed_in = m().generation();
    ASSERT_TRUE(listed_in.has_value());
    // Runs of this version keep the generation, whoever's they are.
    ASSERT_EQ(error_of(m().install(second, "reeds")), "ok");
    EXPECT_EQ(m().generation(), listed_in);

    // The first account installed another product with the older release: its helper wrote the
    // record back in its own form.
    write_text(m().reeds().parent_path() / "Marram.bin", "marram");
    m().put_record(first, std::string(older::older_rewrite_json));
    EXPECT_EQ(m().generation(), std::nullopt);

    ASSERT_EQ(error_of(m().uninstall(second)), "ok");
    EXPECT_EQ(read_text(m().reeds()), "reeds");
    EXPECT_TRUE(fs::exists(m().menu_entry()));
    const std::optional<std::string> now = m().generation();
    ASSERT_TRUE(now.has_value());
    EXPECT_NE(now, listed_in);
    // Only another version's change starts one.
    ASSERT_EQ(error_of(m().install(second, "reeds")), "ok");
    EXPECT_EQ(m().generation(), now);
}

TEST_F(TwoAccounts, ARecordOfANewerFormatIsNeverChanged) {
    ASSERT_EQ(error_of(m().install(first, "reeds")), "ok");
    const std::string newer =
        R"({"format":3,"claims":[{"file":")" + m().reeds().string() + R"("}]})";
    m().put_record(first, newer);
    for (uid_t account : {first, second}) {
        SCOPED_TRACE(account);
        EXPECT_EQ(error_of(m().uninstall(account)),
                  "the record of installs on this computer was written by a newer version of the "
                  "Loomtide installer helper; update Loomtide to its newest version and try again");
    }
    EXPECT_EQ(read_text(m().record_file(first)), newer);
    EXPECT_EQ(read_text(m().reeds()), "reeds");
    EXPECT_TRUE(fs::exists(m().plugin(first)));
    EXPECT_FALSE(m().records().contains(second));
}

TEST_F(TwoAccounts, ClaimsStayWithTheAccountThatMadeThemWhenItsNumberIsGivenToAnother) {
    struct Case {
        std::string what;
        std::function<void(SharedComputer&)> reuse;
    };
    const Case cases[] = {
        {"another name", [](SharedComputer& m) { m.names[first] = "ltnew"; }},
        {"another home", [](SharedComputer& m) { m.homes[first] = "/home/ltone-again"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The account goes and a new one gets its number; the old data folder stays behind, its
        // records the number's.
        SharedComputer m;
        ASSERT_EQ(error_of(m.install(first, "reeds")), "ok");
        c.reuse(m);
        ASSERT_EQ(error_of(m.install(second, "other reeds", "beta")), "ok");
        EXPECT_EQ(read_text(m.reeds()), "other reeds");
        EXPECT_FALSE(m.records().contains(first));

        // The new account's own run starts from nothing of the old one's.
        SharedComputer again;
        ASSERT_EQ(error_of(again.install(first, "reeds")), "ok");
        c.reuse(again);
        again.hold_records(first, "marram");
        Plan marram{
            1,
            {staged_place(again.staging(), InstallTarget::support, "Shared/Marram.bin", "marram")},
            PlanInstall{"marram", "beta", {}}};
        ASSERT_EQ(error_of(again.run(first, marram)), "ok");
        const AccountInstalls theirs = again.records()[first];
        EXPECT_EQ(theirs.products.size(), 1u);
        EXPECT_TRUE(theirs.products.contains("marram"));
        EXPECT_EQ(theirs.account, again.accounts()(first));
    }
}

// A record is read as its document says, whatever the order and form of its members, and a
// record written is read back as it was.
TEST(InstallsRecordText, ReadsWhatTheDocumentSaysAndWritesWhatItHolds) {
    auto claims = [](std::map<std::string, std::string> files, std::set<std::string> shell = {},
                     std::string channel = "", std::string data_folder = "") {
        return ProductClaims{std::move(channel), std::move(data_folder), std::move(files),
                             std::move(shell)};
    };
    AccountInstalls two;
    two.account = Account{"ltone", "/home/ltone"};
    two.products["marram"] = claims({{"/s/a", "h1"}, {"/s/m", "hm"}}, {"entry M"}, "beta", "/d");
    two.products["reedbank"] =
        claims({{"/s/a", "h2"}, {"/s/r", "hr"}}, {"entry M", "entry R"}, "stable", "/d");
    two.products[""] = claims({{"/s/old", "ho"}, {"/s/a", "h0"}}, {"entry O"});
    struct Case {
        std::string what;
        std::string text;
        AccountInstalls read;
    };
    AccountInstalls legacy_only;
    legacy_only.format = 1;
    legacy_only.products[""] = claims({{"/s/a", "h1"}});
    AccountInstalls one;
    one.products["reedbank"] = claims({{"/s/a", "h1"}}, {}, "stable", "/d");
    AccountInstalls one_and_legacy = one;
    one_and_legacy.products[""] = claims({{"/s/b", "h2"}});
    const std::string product = R"("products":{"reedbank":{"channel":"stable","data_folder":"/d",)"
                                R"("files":{"/s/a":"h1"},"shell":[]}})";
    const Case cases[] = {
        {"as written", installs_json(two), two},
        {"an older helper's", R"({"files":{"/s/a":"h1"},"shell":[]})", legacy_only},
        {"the top before the products",
         R"({"format":2,"files":{"/s/a":"h1","/s/b":"h2"},"shell":[],)" + product + "}",
         one_and_legacy},
        {"the format last", "{" + product + R"(,"files":{"/s/a":"h1"},"format":2})", one},
        {"a member it doesn't know", R"({"format":2,"note":[1,{"x":null}],)" + product + "}", one},
        // The first of two names counts: the top's copy of the product's claim, not a claim of
        // its own.
        {"a name twice", R"({"format":2,)" + product + R"(,"files":{"/s/a":"h1","/s/a":"h3"}})",
         one},
        {"names out of order",
         R"({"format":2,)" + product + R"(,"files":{"/s/b":"h2","/s/a":"h1"},"shell":[]})",
         one_and_legacy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = parse_installs(c.text);
        ASSERT_TRUE(read.has_value()) << read.error().message;
        EXPECT_EQ(*read, c.read);
    }
    // The top lists every file once, with the first product's content.
    auto top = json::Value::parse(installs_json(two));
    ASSERT_TRUE(top.has_value());
    const json::Value* files = top->find("files");
    ASSERT_NE(files, nullptr);
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& [path, content] : files->as_object())
        listed.emplace_back(std::string(path.view()), std::string(content.as_string()));
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                          {"/s/a", "h0"}, {"/s/m", "hm"}, {"/s/old", "ho"}, {"/s/r", "hr"}}));
    std::vector<std::string> items;
    for (const json::Value& item : top->find("shell")->as_array())
        items.emplace_back(item.as_string());
    EXPECT_EQ(items, (std::vector<std::string>{"entry M", "entry O", "entry R"}));
}

// A record the previous release's helper wrote (two products listing one file with different
// content, claims of no product, names that need escaping) holds the same claims here, and is
// written back as that helper wrote it, its top listing every claim where older helpers look.
TEST(InstallsRecordText, ThePreviousReleasesRecordIsReadAndWrittenBackAsItWas) {
    const std::string text(older::previous_record_json);
    auto read = parse_installs(text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->account, (Account{"ltöne", "/home/ltöne"}));
    const std::string reeds = "/var/lib/FernhollowSoundGuild/Shared/Reeds.bin";
    struct Listed {
        std::string product, channel;
        std::set<std::string> files, shell;
    };
    const Listed listed[] = {
        {"marram",
         "beta",
         {"/usr/local/lib/clap/Marram.clap", reeds},
         {"entry Fernhollow.Reedbank"}},
        {"reedbank",
         "stable",
         {"/usr/local/lib/vst3/Reedbank.vst3", reeds},
         {"entry Fernhollow.Reedbank", "shortcut start_menu Reedbank"}},
        {"", "", {"/opt/Tidewell \"1\"/notes\t.txt"}, {"shortcut desktop Tidewell"}},
    };
    ASSERT_EQ(read->products.size(), std::size(listed));
    for (const Listed& l : listed) {
        SCOPED_TRACE(l.product);
        const ProductClaims& claims = read->products.at(l.product);
        EXPECT_EQ(claims.channel, l.channel);
        std::set<std::string> files;
        for (const auto& file : claims.files) files.insert(file.first);
        EXPECT_EQ(files, l.files);
        EXPECT_EQ(claims.shell, l.shell);
    }
    EXPECT_NE(read->products.at("marram").files.at(reeds),
              read->products.at("reedbank").files.at(reeds));
    EXPECT_EQ(installs_json(*read), text);
}

// A damaged record (a member of the wrong kind anywhere) is no record: never read in part, and
// never the end of the helper that meets it.
TEST(InstallsRecordText, AMemberOfTheWrongKindIsNoRecord) {
    const std::string product = R"("products":{"reedbank":{"files":{"/s/a":"h1"}}})";
    const std::pair<std::string, std::string> cases[] = {
        {"an account that is text", R"({"format":2,"account":"ltone",)" + product + "}"},
        {"an account that is a list", R"({"format":2,"account":["ltone","/home/ltone"]})"},
        {"an account without its home", R"({"format":2,"account":{"name":"ltone"}})"},
        {"products that are a list", R"({"format":2,"products":[]})"},
        {"a product's files that are a list",
         R"({"format":2,"products":{"reedbank":{"files":["/s/a"]}}})"},
        {"a product of no name", R"({"format":2,"products":{"":{"files":{"/s/a":"h1"}}}})"},
        {"a content that is a number", R"({"files":{"/s/a":1}})"},
        {"an item that is not text", R"({"shell":[null]})"},
        {"a format that is text", R"({"format":"2",)" + product + "}"},
        {"a format before formats", R"({"format":1,)" + product + "}"},
        {"a list", "[]"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        auto read = parse_installs(text);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().code, "bad_record");
    }
}

TEST_F(TwoAccounts, AnotherAccountsDamagedRecordStopsNoRun) {
    m().put_record(second, R"({"format":2,"account":"lttwo","files":{},"shell":[]})");
    EXPECT_EQ(error_of(m().install(first, "reeds")), "ok");
    EXPECT_EQ(read_text(m().reeds()), "reeds");
    EXPECT_EQ(error_of(m().uninstall(first)), "ok");
}

// The files a run lists are found whatever the order they came in, and nothing else is.
TEST(ListedFilesTest, FindsEveryPathAddedAndNoOther) {
    const std::vector<std::string> added = {"/l/vst3/b.wav", "/l/vst3/a",     "/l/vst3/a/b.wav",
                                            "/l/clap/z",     "/l/vst3/b.wav", "/l/vst3/a b"};
    ListedFiles listed;
    for (const std::string& path : added) listed.add(path);
    for (const std::string& path : added) EXPECT_TRUE(listed.contains(path)) << path;
    for (const char* path : {"/l/vst3/", "/l/vst3/b", "/l/vst3/a/b", "/l/clap/zz", "", "/m"})
        EXPECT_FALSE(listed.contains(path)) << path;
    // Added after a look: found too.
    listed.add("/l/aa");
    EXPECT_TRUE(listed.contains("/l/aa"));
    EXPECT_TRUE(listed.contains("/l/clap/z"));
}

TEST_F(TwoAccounts, ALargeRecordIsWrittenBackWhole) {
    // Another product of the account lists many files: more than the record is written in at
    // a time.
    m().hold_records(first, "marram");
    std::string files;
    std::map<std::string, std::string> many;
    for (int i = 0; i < 5000; ++i) {
        const std::string path = "@ROOT@/marram/sample-" + std::to_string(10000 + i) + ".wav";
        files += (i > 0 ? "," : "") + ("\"" + path + "\":\"" + hash_of(path) + "\"");
    }
    m().put_record(first,
                   R"({"format":2,"products":{"marram":{"channel":"stable","data_folder":")" +
                       m().data(first).string() + R"(","files":{)" + files + R"(},"shell":[]}}})");
    const std::size_t before = m().records()[first].products.at("marram").files.size();
    ASSERT_EQ(before, 5000u);
    ASSERT_EQ(error_of(m().install(first, "reeds")), "ok");
    const AccountInstalls after = m().records()[first];
    EXPECT_EQ(after.products.at("marram").files.size(), before);
    EXPECT_EQ(after.products.at("reedbank").files.size(), 2u);
}

}  // namespace
}  // namespace lt::helper

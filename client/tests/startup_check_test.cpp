// The start-up check against the reference service: the real main window starts it, message boxes are
// observed by a watcher, and the page opener records the page instead of launching a browser.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "account/login.h"
#include "app/startup.h"
#include "core/app_state.h"
#include "core/config.h"
#include "core/form_fields.h"
#include "core/globals.h"
#include "net/json_text.h"
#include "net/service_api.h"
#include "net/startup_check.h"
#include "support/dialog_watcher.h"
#include "support/main_window_harness.h"
#include "support/service_control.h"
#include "support/test_support.h"
#include "ui/ui_resources.h"

namespace {

// ---- pure parts -------------------------------------------------------------------------------

TEST(DownloadPage, DefaultPageFromTheEndpoint) {
    struct Case {
        const wchar_t* endpoint;
        const wchar_t* page;
    };
    const Case cases[] = {
        {L"https://orvane.example.cn/api.php", L"https://orvane.example.cn/download/"},
        {L"https://localhost:28701/api.php", L"https://localhost:28701/download/"},
        {L"https://localhost:443/api.php", L"https://localhost:443/download/"},  // a written port is kept
        {L"http://service.example:8080/api.php", L"https://service.example:8080/download/"},
        {L"https://user:secret@host.example/api.php", L"https://host.example/download/"},
        {L"https://[::1]:8443/api.php", L"https://[::1]:8443/download/"},
        {L"https://host.example?action=x", L"https://host.example/download/"},
        {L"https://host.example", L"https://host.example/download/"},
        {L"https:///api.php", L""},
        {L"https://:8443/api.php", L""},
        {L"host.example/api.php", L""},
        {L"", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(DefaultDownloadPage(c.endpoint), c.page) << Utf16ToUtf8(c.endpoint);
}

TEST(DownloadPage, OnlyWebAddressesAreOpened) {
    struct Case {
        const wchar_t* address;
        bool web;
    };
    const Case cases[] = {
        {L"https://downloads.example.test/orvane/", true},
        {L"http://downloads.example.test/setup", true},
        {L"HTTPS://Downloads.Example.test/", true},
        {L"https://downloads.example.test/a?b=c&d=e#f", true},
        {L"file:///C:/Windows/System32/calc.exe", false},
        {L"C:\\Windows\\System32\\cmd.exe", false},
        {L"\\\\server\\share\\setup.exe", false},
        {L"calc.exe", false},
        {L"javascript:alert(1)", false},
        {L"ftp://downloads.example.test/setup.exe", false},
        {L"mailto:admin@example.test", false},
        {L"https://", false},
        {L"https:///etc/passwd", false},
        {L"http:\\\\host\\x", false},
        {L"https://host.example/a b", false},
        {L"https://host.example/\n", false},
        {L" https://host.example/", false},
        {L"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsWebAddress(c.address), c.web) << Utf16ToUtf8(c.address);

    const std::wstring endpoint = L"https://orvane.example.cn:9443/api.php";
    EXPECT_EQ(ChooseDownloadPage(L"https://cdn.example/get", endpoint), L"https://cdn.example/get");
    EXPECT_EQ(ChooseDownloadPage(L"", endpoint), L"https://orvane.example.cn:9443/download/");
    EXPECT_EQ(ChooseDownloadPage(L"C:\\Windows\\notepad.exe", endpoint), L"https://orvane.example.cn:9443/download/");
}

TEST(UpdateNotice, Text) {
    EXPECT_EQ(ComposeUpdateNotice(L"1.2.0"), L"当前版本已停止服务，请安装澄序 1.2.0 后继续使用。");
    EXPECT_EQ(ComposeUpdateNotice(L""), L"当前版本已停止服务，请安装澄序 最新版本 后继续使用。");
}

// ---- against the reference service -------------------------------------------------------------

std::mutex openedLock;
std::vector<std::wstring> opened;

void RecordPage(const std::wstring& address) {
    std::lock_guard<std::mutex> guard(openedLock);
    opened.push_back(address);
}

std::vector<std::wstring> OpenedPages() {
    std::lock_guard<std::mutex> guard(openedLock);
    return opened;
}

class StartupCheck : public testing::Test {
protected:
    void SetUp() override {
        if (TestServiceEndpoint().empty()) GTEST_SKIP() << "needs the reference service of the test run";
        TestServiceClearFaults();
        {
            std::lock_guard<std::mutex> guard(openedLock);
            opened.clear();
        }
        SetPageOpenerForTesting(RecordPage);
        appData_ = std::make_unique<ScopedEnvironment>(L"APPDATA", folder_.path().wstring());
    }
    void TearDown() override {
        if (harness_ && harness_->Alive()) harness_->WaitForStartupCheck();
        harness_.reset();
        appData_.reset();
        SetPageOpenerForTesting(nullptr);
        TestServiceClearFaults();
        TestServiceConfig("{\"min_version\":\"0.9.0\",\"latest_version\":\"0.9.10\",\"download_url\":\"\"}");
    }

    void Open() {
        harness_ = std::make_unique<MainWindowHarness>();
        ASSERT_TRUE(harness_->Alive());
    }

    // Waits for the update notice to be answered and the window to close.
    void ExpectUpdateFlow(const std::wstring& text, const std::wstring& page) {
        ASSERT_TRUE(dialogs_.WaitForCount(1, 15000));
        ASSERT_TRUE(PumpUntil([this] { return !harness_->Alive(); }, 15000)) << "the program closes";
        const SeenDialog seen = dialogs_.Seen()[0];
        EXPECT_EQ(seen.caption, L"需要更新澄序");
        EXPECT_EQ(seen.text, text);
        EXPECT_EQ(seen.icon, DialogIcon::Information) << DialogIconName(seen.icon);
        EXPECT_EQ(seen.owner, harness_->window());
        EXPECT_NE(seen.threadId, GetCurrentThreadId()) << "shown by the worker, the UI thread runs on";
        EXPECT_EQ(OpenedPages(), std::vector<std::wstring>{page});
        EXPECT_GE(harness_->Received(WM_CLOSE), 1);
        EXPECT_FALSE(ServiceReadyNow());
        EXPECT_EQ(dialogs_.Count(), 1u);
    }

    TempFolder folder_;
    std::unique_ptr<ScopedEnvironment> appData_;
    std::unique_ptr<MainWindowHarness> harness_;
    DialogWatcher dialogs_;
};

TEST_F(StartupCheck, ServedVersionUnlocksLogin) {
    Open();
    ASSERT_TRUE(harness_->WaitForStartupCheck());
    EXPECT_TRUE(ServiceReadyNow());
    EXPECT_EQ(StatusTextNow(), L"请输入邮箱和密码");
    EXPECT_EQ(DetailTextNow(), L"");
    EXPECT_EQ(JsonGetString(TestServiceLastRequest("health"), "body"), "{}");
    PumpUntil([] { return false; }, 200);
    EXPECT_EQ(dialogs_.Count(), 0u);
    EXPECT_TRUE(OpenedPages().empty());
    EXPECT_TRUE(harness_->Alive());
}

TEST_F(StartupCheck, AnswerWithoutUpdateFlagUnlocksLogin) {
    ASSERT_TRUE(TestServiceFault("{\"action\":\"health\",\"omit\":[\"update_required\"],\"times\":1}"));
    Open();
    ASSERT_TRUE(harness_->WaitForStartupCheck());
    EXPECT_TRUE(ServiceReadyNow());
    EXPECT_EQ(StatusTextNow(), L"请输入邮箱和密码");
}

// The service's own refusal is final: the check is not made again and the login stays refused.
TEST_F(StartupCheck, RefusalsKeepLoginLocked) {
    struct Case {
        const char* fault;
        const wchar_t* detail;
    };
    const Case cases[] = {
        {"\"ok\":false,\"message\":\"服务维护中，请稍后再来\"", L"服务维护中，请稍后再来"},
        {"\"status\":403,\"ok\":false,\"message\":\"此版本不再受支持\"", L"此版本不再受支持"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_TRUE(TestServiceFault(std::string("{\"action\":\"health\",\"times\":1,") + c.fault + "}"));
        Open();
        ASSERT_TRUE(harness_->WaitForStartupCheck());
        // A check made again would find the service ready: the fault was for one answer only.
        PumpUntil([] { return false; }, 1500);
        EXPECT_EQ(StatusTextNow(), L"服务暂时无法连接");
        EXPECT_EQ(DetailTextNow(), c.detail);
        EXPECT_FALSE(ServiceReadyNow());

        // The login stays refused for the rest of the run.
        {
            std::lock_guard<std::mutex> lock(App().stateMutex);
            App().privacyAccepted = true;
        }
        MainWindowHarness::SetText(FormFieldControl(FormField::Account), L"locked@example.test");
        MainWindowHarness::SetText(FormFieldControl(FormField::Password), L"Password-123");
        const size_t before = dialogs_.Count();
        StartLogin();
        ASSERT_TRUE(dialogs_.WaitForCount(before + 1));
        EXPECT_EQ(dialogs_.Seen().back().caption, L"无法登录");
        EXPECT_FALSE(AccountBusyNow());
        harness_.reset();
    }
}

// A failure on the way (a 5xx, a dropped connection) says nothing about the version: the check is made
// again on the retry rhythm, the window saying so, until the service answers and the login unlocks.
TEST_F(StartupCheck, FailuresOnTheWayAreRetriedUntilTheServiceAnswers) {
    struct Case {
        const char* fault;
        int failures;
        const wchar_t* reason;  // the last failure's words in the detail line
    };
    const Case cases[] = {
        {"\"status\":502,\"raw_body\":\"\",\"times\":3", 3, L"服务请求失败（错误码 502）"},
        {"\"status\":503,\"raw_body\":\"\",\"times\":1", 1, L"服务请求失败（错误码 503）"},
        {"\"drop\":true,\"times\":2", 2, L"无法连接服务，请确认本机服务已经启动"},
    };
    Ui().recordFrameTexts = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_TRUE(TestServiceFault(std::string("{\"action\":\"health\",") + c.fault + "}"));
        Open();
        harness_->ShowInFront();
        std::wstring lastRetry;
        bool retryDrawn = false;
        ASSERT_TRUE(PumpUntil([&] {
            const std::wstring detail = DetailTextNow();
            if (StatusTextNow() == kConnectingStatus && detail.rfind(L"网络连接不稳定", 0) == 0) lastRetry = detail;
            retryDrawn = retryDrawn || (!lastRetry.empty() && FrameDrew(lastRetry));
            return ServiceReadyNow();
        }, 20000)) << Utf16ToUtf8(StatusTextNow() + L" / " + DetailTextNow());
        EXPECT_EQ(lastRetry, RetryingDetail(c.failures, c.reason));
        EXPECT_TRUE(retryDrawn) << "the window showed the retry";
        EXPECT_EQ(StatusTextNow(), L"请输入邮箱和密码");
        EXPECT_EQ(DetailTextNow(), L"");
        harness_.reset();
    }
    Ui().recordFrameTexts = false;
    EXPECT_EQ(dialogs_.Count(), 0u);
}

// A check that keeps failing on the way ends with the window it was made for: nothing is asked again
// and nothing written into what comes after.
TEST_F(StartupCheck, RetryingEndsWithItsWindow) {
    ASSERT_TRUE(TestServiceFault("{\"action\":\"health\",\"status\":502,\"raw_body\":\"\"}"));
    Open();
    ASSERT_TRUE(PumpUntil([] { return DetailTextNow().find(L"已重试 2 次") != std::wstring::npos; }, 15000))
        << Utf16ToUtf8(StatusTextNow() + L" / " + DetailTextNow());
    harness_.reset();
    SetStatus(L"after the window", L"");
    // Longer than the next pause (1.2 s) and a 502 answer together.
    PumpUntil([] { return false; }, 4000);
    EXPECT_EQ(StatusTextNow(), L"after the window");
    EXPECT_FALSE(ServiceReadyNow());
}

TEST_F(StartupCheck, UpdateRequiredWithVersionAndPage) {
    ASSERT_TRUE(TestServiceConfig("{\"min_version\":\"1.0.0\",\"latest_version\":\"1.2.0\","
                                  "\"download_url\":\"https://downloads.example.test/orvane/\"}"));
    Open();
    ExpectUpdateFlow(L"当前版本已停止服务，请安装澄序 1.2.0 后继续使用。", L"https://downloads.example.test/orvane/");
}

// The check writes its lines only while they are still its own: the hotkey conflict found as the
// window opened stays through the retries and after the answer. And an answer that comes after its
// window has gone changes nothing, not even an update notice.
TEST_F(StartupCheck, WhatOthersWroteAndAnAnswerAfterTheWindowAreLeftAlone) {
    HWND holder = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_TRUE(RegisterHotKey(holder, 7, MOD_ALT | MOD_CONTROL, 'Q')) << "the default wake hotkey, taken";
    ASSERT_TRUE(TestServiceFault("{\"action\":\"health\",\"status\":502,\"raw_body\":\"\",\"times\":2}"));
    Open();
    const std::wstring conflict = L"窗口唤起快捷键已被其他程序占用，请在个人中心重新设置";
    bool overwritten = false;
    ASSERT_TRUE(PumpUntil([&] {
        overwritten = overwritten || DetailTextNow() != conflict;
        return ServiceReadyNow();
    }, 20000)) << Utf16ToUtf8(StatusTextNow() + L" / " + DetailTextNow());
    EXPECT_FALSE(overwritten) << "the retries wrote over the hotkey's line";
    EXPECT_EQ(StatusTextNow(), L"请输入邮箱和密码");
    EXPECT_EQ(DetailTextNow(), conflict);
    harness_.reset();
    UnregisterHotKey(holder, 7);
    DestroyWindow(holder);

    ASSERT_TRUE(TestServiceFault("{\"action\":\"health\",\"times\":1,\"delay_ms\":1500,\"set\":{\"update_required\":true}}"));
    Open();
    harness_.reset();
    SetStatus(L"after the window", L"");
    PumpUntil([] { return false; }, 3500);
    EXPECT_EQ(StatusTextNow(), L"after the window");
    EXPECT_FALSE(ServiceReadyNow());
    EXPECT_EQ(dialogs_.Count(), 0u) << "no update notice for a window that is gone";
    EXPECT_TRUE(OpenedPages().empty());
}

TEST_F(StartupCheck, UpdateRequiredWithoutVersionOrPage) {
    ASSERT_TRUE(TestServiceFault("{\"action\":\"health\",\"times\":1,\"set\":{\"update_required\":true},"
                                 "\"omit\":[\"latest_version\",\"download_url\"]}"));
    Open();
    ExpectUpdateFlow(L"当前版本已停止服务，请安装澄序 最新版本 后继续使用。",
                     DefaultDownloadPage(TestServiceEndpoint()));
    EXPECT_NE(DefaultDownloadPage(TestServiceEndpoint()).find(L"https://localhost:"), std::wstring::npos);
}

TEST_F(StartupCheck, PagesThatAreNotWebAddressesAreNeverOpened) {
    const char* served[] = {
        "file:///C:/Windows/System32/calc.exe",
        "C:\\\\Windows\\\\System32\\\\cmd.exe",
        "\\\\\\\\server\\\\share\\\\setup.exe",
        "javascript:alert(1)",
        "ftp://downloads.example.test/setup.exe",
    };
    const std::wstring fallback = DefaultDownloadPage(TestServiceEndpoint());
    for (const char* address : served) {
        SCOPED_TRACE(address);
        {
            std::lock_guard<std::mutex> guard(openedLock);
            opened.clear();
        }
        const size_t shown = dialogs_.Count();
        ASSERT_TRUE(TestServiceFault(std::string("{\"action\":\"health\",\"times\":1,\"set\":{\"update_required\":"
                                                 "true,\"latest_version\":\"2.0.0\",\"download_url\":\"") +
                                     address + "\"}}"));
        Open();
        ASSERT_TRUE(dialogs_.WaitForCount(shown + 1, 15000));
        ASSERT_TRUE(PumpUntil([this] { return !harness_->Alive(); }, 15000));
        EXPECT_EQ(OpenedPages(), std::vector<std::wstring>{fallback});
        harness_.reset();
    }
}

TEST(StartupCheckSelfTest, NoCheckInASelfTestRun) {
    TempFolder folder;
    ScopedEnvironment appData(L"APPDATA", folder.path().wstring());
    MainWindowHarness harness(MainWindowHarness::Run::Offline);
    ASSERT_TRUE(harness.Alive());
    PumpUntil([] { return false; }, 1500);
    EXPECT_EQ(StatusTextNow(), L"软件正在自检");
    EXPECT_FALSE(ServiceReadyNow());
}

}  // namespace

#include "support/fake_script.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/cancellation.h"
#include "support/test_os.h"

namespace kctest {

namespace {

// Handlers stay alive for the whole process: a call may still be running one that a test has
// just replaced.
std::mutex g_handlersMutex;
// Only grows: neither a replacement nor Reset takes an entry out, so an address given to the fake
// stays valid.
std::deque<std::unique_ptr<Handler>> g_handlers;

Handler* Keep(Handler handler) {
  std::lock_guard<std::mutex> lock(g_handlersMutex);
  g_handlers.push_back(std::make_unique<Handler>(std::move(handler)));
  return g_handlers.back().get();
}

// The cancellation clause has to stand before catch (...), which would otherwise take the
// unwinding of a cancelled thread for a failure of the handler.
KC_CANCELLATION_FRAME CK_RV RunHandler(const kcf_call* call, void* context) {
  try {
    return (*static_cast<Handler*>(context))(*call);
  }
  // A host thread cancelled inside a handler is unwound through here to its start.
  KC_LET_CANCELLATION_THROUGH
  catch (const std::exception& e) {
    ADD_FAILURE() << "handler of " << NameOf(call->id) << " threw: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "handler of " << NameOf(call->id) << " threw";
  }
  // Reached only after a caught exception, which must not travel on into the C caller.
  return CKR_GENERAL_ERROR;
}

void Install(uint32_t id, Handler handler) {
  // An empty function uninstalls the handler; kept and called, it would throw
  // std::bad_function_call.
  if (!handler) {
    kcf_set_handler(id, nullptr, nullptr);
    return;
  }
  kcf_set_handler(id, &RunHandler, Keep(std::move(handler)));
}

}  // namespace

uint32_t IndexOf(const std::string& name) {
  for (uint32_t id = 0; id < KCF_TOKEN_FUNCTION_COUNT; ++id)
    if (name == kcf_id_name(id)) return id;
  throw std::invalid_argument(name + " is no entry of CK_FUNCTION_LIST");
}

std::string NameOf(uint32_t id) { return kcf_id_name(id); }

std::vector<kcf_call> Calls() {
  std::vector<kcf_call> calls;
  kcf_call call{};
  // The index runs until kcf_get_call answers zero, so an empty record gives an empty vector.
  for (size_t i = 0; kcf_get_call(i, &call); ++i) calls.push_back(call);
  return calls;
}

std::vector<kcf_call> CallsTo(uint32_t id) {
  std::vector<kcf_call> calls;
  for (const kcf_call& call : Calls())
    if (call.id == id) calls.push_back(call);
  return calls;
}

std::vector<std::string> TokenCallNames() {
  std::vector<std::string> names;
  for (const kcf_call& call : Calls())
    if (call.id < KCF_TOKEN_FUNCTION_COUNT) names.push_back(NameOf(call.id));
  return names;
}

void ClearCalls() { kcf_clear_calls(); }

std::string Describe(const std::vector<kcf_call>& calls) {
  std::ostringstream out;
  for (const kcf_call& call : calls) {
    out << "#" << call.sequence << " thread " << call.thread << " " << NameOf(call.id) << " (module "
        << call.module << ", load " << call.generation << ")(";
    // The stream keeps its number base, so each hex value is followed by a switch back; otherwise
    // a later thread 16 would print as 10.
    for (uint32_t i = 0; i < call.argc; ++i) out << (i ? ", " : "") << "0x" << std::hex << call.args[i] << std::dec;
    out << ")";
    if (call.flags & KCF_CALL_FINISHED) out << " -> 0x" << std::hex << call.result << std::dec;
    if (call.flags & KCF_CALL_OVERLAP) out << " OVERLAP";
    out << "\n";
  }
  return out.str();
}

uint64_t Overlaps() { return kcf_overlaps(); }
uint64_t StaleCalls() { return kcf_stale_calls(); }
uint32_t TokenLoads() { return kcf_loads(KCF_MODULE_TOKEN); }
uint32_t TokenUnloads() { return kcf_unloads(KCF_MODULE_TOKEN); }
uint32_t NoExportLoads() { return kcf_loads(KCF_MODULE_TOKEN_NOEXPORT); }
uint32_t NoExportUnloads() { return kcf_unloads(KCF_MODULE_TOKEN_NOEXPORT); }
uint32_t DialogLoads() { return kcf_loads(KCF_MODULE_DIALOG); }
uint32_t DialogUnloads() { return kcf_unloads(KCF_MODULE_DIALOG); }
bool TokenMapped() { return os::LibraryMapped(os::kTokenModuleFile); }
bool DialogMapped() { return os::LibraryMapped(os::kDialogModuleFile); }
uint32_t Inside(uint32_t id) { return kcf_inside(id); }
uint64_t CurrentThread() { return kcf_current_thread(); }

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // One last test at the deadline, so a condition that came true during the final sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void FakeToken::On(uint32_t id, Handler handler) { Install(id, std::move(handler)); }
void FakeToken::Answer(uint32_t id, CK_RV rv) { kcf_set_default(id, rv); }
void FakeToken::Queue(uint32_t id, CK_RV rv) { kcf_push_result(id, rv); }

// Either variant may be installed under the token module's file name, so both are switched
// together.
void FakeToken::WithholdTable(bool withhold) {
  kcf_set_withhold_table(KCF_MODULE_TOKEN, withhold ? 1 : 0);
  kcf_set_withhold_table(KCF_MODULE_TOKEN_NOEXPORT, withhold ? 1 : 0);
}

void FakeToken::LeaveEntryNull(uint32_t id, bool null) { kcf_set_null_entry(id, null ? 1 : 0); }

void FakeToken::Reset() { kcf_reset_script(); }

void FakeDialog::On(uint32_t id, Handler handler) { Install(id, std::move(handler)); }
void FakeDialog::Answer(uint32_t id, uint32_t result) { kcf_set_default(id, result); }
void FakeDialog::Queue(uint32_t id, uint32_t result) { kcf_push_result(id, result); }
void FakeDialog::WithholdTable(bool withhold) { kcf_set_withhold_table(KCF_MODULE_DIALOG, withhold ? 1 : 0); }
void FakeDialog::LeaveEntryNull(uint32_t id, bool null) { kcf_set_null_entry(id, null ? 1 : 0); }

}  // namespace kctest

/*
 * Keeps two parallel tables indexed by slot number: the exported native names, fixed at compile
 * time, and the function addresses, filled at run time. A binder can walk the indices, take each
 * name, look it up and store the address under the same index, from where the forwarders read it
 * on each call. The addresses are atomics, so binding and calling need no lock.
 */
#include "loader/JNIDelegation.h"

// The position is the only link to the Slot enum: a name inserted here without its enumerator at
// the same place shifts every later binding to another native.
const char* const JNIDelegation::_jniFunctionNames[kSlotCount] = {
    "Java_com_stelloq_Tester_atp",
    "Java_com_dunmere_lorvik_agent_a_h_MH_cc",
    "Java_com_dunmere_lorvik_agent_a_h_MH_cm",
    "Java_com_dunmere_lorvik_agent_a_h_MH_cctx",
    "Java_com_dunmere_lorvik_agent_log_MirvaneAgentLogger_jniLog",
    "Java_com_dunmere_lorvik_agent_log_MirvaneAgentLogger_jniDiagLog",
    "Java_com_dunmere_lorvik_agent_UniversalHasher_jniHash",
    "Java_com_dunmere_lorvik_agent_a_h_AH_iH",
    "Java_com_dunmere_lorvik_agent_a_h_RH_h",
    "Java_com_dunmere_lorvik_agent_a_h_XH_h",
    "Java_com_dunmere_lorvik_agent_a_h_XH_cpf",
    "Java_com_dunmere_lorvik_agent_a_zor_EH_t",
    "Java_com_dunmere_lorvik_agent_a_zor_CH_c",
    "Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_gFI",
    "Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_rLT",
    "Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_sCHIC",
    "Java_com_dunmere_lorvik_agent_a_zor_f_v2_F_fFL2",
    "Java_com_dunmere_lorvik_agent_a_zor_AODI_gII",
    "Java_com_dunmere_lorvik_agent_a_h_XH_i",
    "Java_com_dunmere_lorvik_agent_a_b_P_i",
    "Java_com_dunmere_lorvik_agent_a_h_CH_i",
    "Java_com_dunmere_lorvik_agent_a_zor_LDH_h",
};

std::atomic<void*> JNIDelegation::_jniFunctions[kSlotCount] = {};

void JNIDelegation::initialize() {
  // Each slot is emptied separately, so a concurrent call may still find a later slot bound.
  for (std::atomic<void*>& slot : _jniFunctions) slot.store(nullptr, std::memory_order_release);
}

const char* JNIDelegation::jniFunctionName(int index) {
  if (index < 0 || index >= kSlotCount) return nullptr;
  return _jniFunctionNames[index];
}

void JNIDelegation::bindJNIFunction(int index, void* function) {
  if (index < 0 || index >= kSlotCount) return;
  // Pairs with the acquire load in function(): a thread that sees the address also sees what was
  // written before it was bound. A null function empties the slot.
  _jniFunctions[index].store(function, std::memory_order_release);
}

void* JNIDelegation::function(int index) {
  if (index < 0 || index >= kSlotCount) return nullptr;
  return _jniFunctions[index].load(std::memory_order_acquire);
}

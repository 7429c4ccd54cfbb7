/*
 * Returns the node's machine private key: the caller's key when it is nonzero, else the key stored
 * under kMachineKeyStateKey, else a newly generated key that is written to the store before it is
 * returned.
 */
#include "ipn/ipnlocal/machine_key.h"

#include "util/format.h"

namespace ipnlocal {

util::Result<key::MachinePrivate> InitMachineKey(ipn::StateStore& store, const key::MachinePrivate& current,
                                                 const util::Logf& logf) {
  // A nonzero caller key is returned without reading or writing the store.
  if (!current.IsZero()) return current;
  const ipn::StateKey id(kMachineKeyStateKey);
  auto stored = store.ReadState(id);
  if (!stored) {
    // Only a missing entry leads to a new key; any other read failure is returned, so nothing is
    // written.
    if (!stored.error().Is(ipn::ErrStateNotExist()))
      return util::Errorf("error reading %v key of %v: %w", id, store.String(), stored.error());
    logf("generating new machine key");
    key::MachinePrivate fresh = key::NewMachine();
    // The new key is returned only after the write succeeds; a failed write returns the error
    // instead.
    if (auto err = ipn::WriteState(store, id, ipn::TextBytes(fresh.MarshalText()))) {
      logf("error writing machine key to store: %v", err);
      return err;
    }
    logf("machine key written to store");
    return fresh;
  }
  std::string_view text(reinterpret_cast<const char*>(stored->data()), stored->size());
  auto parsed = key::MachinePrivate::Parse(text);
  if (!parsed) return util::Errorf("invalid key in %s key of %v: %w", id, store.String(), parsed.error());
  if (parsed->IsZero()) return util::Errorf("invalid zero key stored in %v key of %v", id, store.String());
  return *parsed;
}

}  // namespace ipnlocal

/*
 * One ErrNoChanges error, built on first use and returned to every caller.
 */
#include "wgengine/engine.h"

namespace wgengine {

const util::Error& ErrNoChanges() {
  static const util::Error err = util::Error::New("no changes made to Engine config");
  return err;
}

}  // namespace wgengine

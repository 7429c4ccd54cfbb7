// All key types of the node.
#pragma once

#include "types/key/disco.h"
#include "types/key/hardware_attestation.h"
#include "types/key/json.h"
#include "types/key/machine.h"
#include "types/key/nl.h"
#include "types/key/node.h"

#pragma once
// Every atom class of the parser.
#include "atomframework.h"
#include "fragmentatoms.h"
#include "movieatoms.h"
#include "protectionatoms.h"
#include "sampledescriptionatoms.h"
#include "sampletableatoms.h"

// The crypto module in one include: Base64 codec, cipher and hash component model,
// RC4 line cipher, SHA-256, their exceptions and the secret-wiping helper.
#pragma once

#include "crypto/base64.h"
#include "crypto/components/cipher.h"
#include "crypto/errors.h"
#include "crypto/components/hash.h"
#include "crypto/components/rc4_cipher.h"
#include "crypto/secure_wipe.h"
#include "crypto/components/sha256_hash.h"

// The crypto module in one include: Base64 codec, cipher and hash component model,
// RC4 line cipher, SHA-256, their exceptions and the secret-wiping helper.
#pragma once

#include "crypto/base64.h"
#include "crypto/cipher.h"
#include "crypto/errors.h"
#include "crypto/hash.h"
#include "crypto/rc4_cipher.h"
#include "crypto/secure_wipe.h"
#include "crypto/sha256_hash.h"

#pragma once
// The settings a release is built with (CMake's VX_SERVER_ORIGIN and
// VX_RELEASE_KEYS), compiled into one small generated source: changing them
// rebuilds that file only.

// Scheme, host and port of the update server, without a trailing "/"; several
// (mirrors, tried in order) are separated by ";".
const char* VXBuildServerOrigin();
// The trusted public keys in base64, separated by blanks; empty when releases
// are not checked.
const char* VXBuildReleaseKeys();

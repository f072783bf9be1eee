// SPDX-License-Identifier: MIT
// The object that tests/CMakeLists.txt builds the tests' precompiled header
// with; it has no code of its own.

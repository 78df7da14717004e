// SPDX-License-Identifier: Apache-2.0
// Keeps the platform library non-empty while it has no other sources.

#pragma once
// The top library.
int High();

// What a shared test helper must undo when the running test case ends,
// passed or failed: run after the case's fixture is torn down and before the
// next case starts, latest first, each at most once per case. A program that
// runs every case in one process then starts each from what the process had,
// as a program that runs one case does.
#pragma once

void at_case_end(void (*undo)());

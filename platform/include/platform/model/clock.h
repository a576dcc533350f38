/* SPDX-License-Identifier: GPL-2.0 */
// Model control: the speed of the model clock. At factor 1000 a 30 s time-out
// takes 30 ms of host time. Jiffies stay monotonic across a speed change.
#pragma once

void platform_set_clock_speed(double factor);
double platform_clock_speed(void);

// Host nanoseconds that `model_ns` of model time take at the current speed.
long long platform_model_to_host_ns(long long model_ns);

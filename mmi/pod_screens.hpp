// The pod screens: aliases and scratch pad, changes, runs and breakpoints.
#pragma once

void vPodDiags();

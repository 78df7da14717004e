// Placeholder until the first library unit lands.

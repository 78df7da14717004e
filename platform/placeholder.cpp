// Placeholder until the first platform unit lands.

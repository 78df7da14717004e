// Placeholder until the first common unit lands.

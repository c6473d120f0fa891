// Unmounts what a test rendered (Testing Library cleans up by itself only with global test functions).
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

afterEach(cleanup);
